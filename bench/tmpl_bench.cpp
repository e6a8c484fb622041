// Rendering the index page, as a request does in release mode (page lookup in the cache, a
// fresh context, execution into memory, one write), beside the floor it is measured against:
// copying the finished page's bytes into a fresh buffer of the same size. The program prints
// the ratio of the two after the figures; it must stay at most 10.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/tmpl/template_set.hpp"
#include "lib/tmpl/tree_loader.hpp"
#include "render/render.hpp"
#include "ui/index_page.hpp"
#include "ui/templates.hpp"

namespace {

using corvale::render::TemplateRenderer;

// A response that keeps nothing but the size of what was written.
class Sink final : public corvale::render::ResponseWriter {
 public:
  std::string Header(std::string_view) const override { return {}; }
  void SetHeader(std::string_view, std::string_view) override {}
  std::expected<void, corvale::base::Error> Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    size = bytes.size();
    return {};
  }
  std::size_t size = 0;
};

class Collector final : public corvale::render::ResponseWriter {
 public:
  std::string Header(std::string_view) const override { return {}; }
  void SetHeader(std::string_view, std::string_view) override {}
  std::expected<void, corvale::base::Error> Write(std::string_view bytes) override {
    body.assign(bytes);
    return {};
  }
  std::string body;
};

TemplateRenderer& Renderer() {
  static TemplateRenderer renderer = [] {
    auto tree = corvale::ui::TemplateFiles().Sub("templates");
    auto set = std::make_shared<corvale::tmpl::TemplateSet>(
        "html", std::vector<std::shared_ptr<const corvale::tmpl::Loader>>{
                    std::make_shared<corvale::tmpl::TreeLoader>(*tree)});
    return TemplateRenderer(set);
  }();
  return renderer;
}

const std::string& FinishedPage() {
  static const std::string page = [] {
    Collector c;
    auto page = Renderer().Instance("index", corvale::ui::IndexContext());
    if (!page.Render(c)) std::abort();
    return c.body;
  }();
  return page;
}

// The renderer's part of a request: the page from the cache with the handler's context, executed
// into memory and written once.
void BM_RenderIndexPage(benchmark::State& state) {
  TemplateRenderer& r = Renderer();
  (void)FinishedPage();  // the page is in the cache from here on
  const corvale::render::PageContext ctx = corvale::ui::IndexContext();
  Sink sink;
  for (auto _ : state) {
    auto page = r.Instance("index", ctx);
    if (!page.Render(sink)) state.SkipWithError("render failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sink.size));
}
BENCHMARK(BM_RenderIndexPage);

// The same with the handler's own work of making the context for each request.
void BM_RenderIndexPageWithNewContext(benchmark::State& state) {
  TemplateRenderer& r = Renderer();
  (void)FinishedPage();
  Sink sink;
  for (auto _ : state) {
    auto page = r.Instance("index", corvale::ui::IndexContext());
    if (!page.Render(sink)) state.SkipWithError("render failed");
  }
}
BENCHMARK(BM_RenderIndexPageWithNewContext);

void BM_ExecuteIndexTemplate(benchmark::State& state) {
  auto tpl = Renderer().set().FromCache("index.html.twig");
  const corvale::render::PageContext ctx = corvale::ui::IndexContext();
  for (auto _ : state) {
    std::string out;
    out.reserve((*tpl)->source_size() * 13 / 10);
    if (!(*tpl)->ExecuteTo(out, ctx)) state.SkipWithError("execution failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ExecuteIndexTemplate);

void BM_CopyFinishedPage(benchmark::State& state) {
  const std::string& page = FinishedPage();
  for (auto _ : state) {
    std::string copy(page.data(), page.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CopyFinishedPage);

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median is used, otherwise the single run.
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[name] = r.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_[name]) {
        ns_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double render = reporter.Get("BM_RenderIndexPage");
  const double copy = reporter.Get("BM_CopyFinishedPage");
  if (render > 0 && copy > 0) {
    std::printf("page: %zu bytes; render/copy ratio: %.2f (must be at most 10)\n",
                FinishedPage().size(), render / copy);
  }
  benchmark::Shutdown();
  return 0;
}
