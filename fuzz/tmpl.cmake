# libFuzzer target for the template engine: lexing, parsing and executing arbitrary template
# text, with extends and include between a few files. Included by fuzz/CMakeLists.txt, which
# defines corvale_fuzz(). Seed it with the page templates:
#   mkdir -p /tmp/tmpl-corpus && cp ui/templates/*.html.twig /tmp/tmpl-corpus/
#   build-fuzz/fuzz/tmpl_fuzz /tmp/tmpl-corpus -max_total_time=300
corvale_fuzz(tmpl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmpl_fuzz.cpp LIBS corvale_tmpl)
