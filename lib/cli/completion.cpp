/*
 * Produces shell scripts for completion and answers the requests they make. Each script is a
 * template that calls the program back with __complete, the words before the cursor and the word
 * being typed; that call ends in complete(), which finds the command and returns matching flags or
 * subcommands. The answer has one candidate per line, name and description parted by a tab, and an
 * empty answer makes the bash, zsh and fish scripts offer file names instead. The table of shells
 * supplies both the completion subcommands and the scripts they write.
 */
#include "lib/cli/completion.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvale::cli {

using base::Error;

namespace {

// The scripts below are written for a program named "PROG"; the name is put in when one is
// written. `@DESC@` is 1 or 0 (descriptions shown or not).
constexpr std::string_view kBash = R"script(# bash completion for PROG
# Load it in the current shell with:  source <(PROG completion bash)

__PROG_complete() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -r -a words <<< "$line"
    local cur=""
    if [[ -n $line && ${line: -1} != [[:space:]] && ${#words[@]} -gt 0 ]]; then
        cur=${words[${#words[@]}-1]}
        unset 'words[${#words[@]}-1]'
    fi
    local prog=${words[0]:-PROG}
    local out
    out=$("$prog" __complete "${words[@]:1}" "$cur" 2>/dev/null) || return 0

    local -a names=() descs=()
    local entry
    while IFS= read -r entry; do
        [[ -z $entry ]] && continue
        names+=("${entry%%$'\t'*}")
        if [[ $entry == *$'\t'* ]]; then descs+=("${entry#*$'\t'}"); else descs+=(""); fi
    done <<< "$out"
    COMPREPLY=()
    # Nothing to offer: the shell's default completion (file names) takes over.
    (( ${#names[@]} == 0 )) && return 0

    # Bash splits words at ':' and '=', so the word it replaces may be only the end of ours.
    local bash_cur=${COMP_WORDS[COMP_CWORD]}
    local strip=0
    if [[ -n $bash_cur && $cur == *"$bash_cur" ]]; then
        strip=$(( ${#cur} - ${#bash_cur} ))
    elif [[ -z $bash_cur ]]; then
        strip=${#cur}
    fi
    local i name width=0
    for i in "${!names[@]}"; do
        name=${names[i]:strip}
        (( ${#name} > width )) && width=${#name}
    done
    for i in "${!names[@]}"; do
        name=${names[i]:strip}
        if (( @DESC@ && ${#names[@]} > 1 )) && [[ -n ${descs[i]} ]]; then
            # Several choices are listed with their descriptions; one is inserted bare.
            COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "$name" "${descs[i]}")")
        else
            COMPREPLY+=("$name")
        fi
    done
    return 0
}

complete -o default -F __PROG_complete PROG
)script";

// The current word is sent in quotes, so an empty one still arrives as an argument. Colons in a
// name are escaped because _describe splits its entries at the colon. Loaded from $fpath, the file
// itself runs as the completion function and must call __PROG_complete; sourced, it registers that
// function with compdef.
constexpr std::string_view kZsh = R"script(#compdef PROG
# zsh completion for PROG
# Load it in the current shell with:  source <(PROG completion zsh)

__PROG_complete() {
    local -a lines described plain
    local line name desc
    lines=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        plain+=("$name")
        described+=("${name//:/\\:}:$desc")
    done
    if (( ${#plain} == 0 )); then
        _files
    elif (( @DESC@ )); then
        _describe -t values 'PROG' described
    else
        compadd -- "${plain[@]}"
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    __PROG_complete "$@"
else
    compdef __PROG_complete PROG
fi
)script";

// Fish itself reads a tab as the border between candidate and description, so lines pass through
// whole when descriptions are wanted. The -f option turns file names off, which is why the
// function asks for them with __fish_complete_path when nothing came back. Rules set earlier for
// the program are erased first, so loading the script twice does not double them.
constexpr std::string_view kFish = R"script(# fish completion for PROG
# Load it in the current shell with:  PROG completion fish | source

function __PROG_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l prog $tokens[1]
    test -n "$prog"; or set prog PROG
    set -l out ($prog __complete $tokens[2..-1] "$current" 2>/dev/null)
    if test (count $out) -eq 0
        __fish_complete_path "$current"
        return
    end
    for line in $out
        if test @DESC@ -eq 1
            echo $line
        else
            string split -f1 \t -- $line
        end
    end
end

complete -c PROG -e
complete -c PROG -f -a '(__PROG_complete)'
)script";

// After a blank an empty word is added, so the program sees that a new word begins. Quotes inside
// a word are doubled because the request is built as text and evaluated; it's becomes 'it''s'.
// CompletionResult does not accept an empty tooltip, so the name stands in when there is no
// description.
constexpr std::string_view kPowerShell = R"script(# powershell completion for PROG
# Load it in the current shell with:  PROG completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName 'PROG' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $line = $CommandAst.Extent.ToString()
    if ($line.Length -gt $CursorPosition) { $line = $line.Substring(0, $CursorPosition) }
    $words = @($line.Trim() -split '\s+')
    if ($WordToComplete -eq '' -or $line.EndsWith(' ')) { $words += '' }
    $program = $words[0]
    $quoted = @($words | Select-Object -Skip 1 | ForEach-Object { "'" + ($_ -replace "'", "''") + "'" })
    $request = "& '$program' __complete $($quoted -join ' ') 2>`$null"
    $out = @(Invoke-Expression $request)
    foreach ($entry in $out) {
        if ($entry -eq '') { continue }
        $parts = $entry -split "`t", 2
        $name = $parts[0]
        $desc = if (@DESC@ -and $parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)script";

// Works from left to right and does not search the inserted text again. `from` must not be empty,
// as the search position would then stop moving.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos)).append(to);
  }
  out.append(text.substr(pos));
  return out;
}

struct Shell {
  std::string_view name;
  std::string_view script;
  std::string_view long_text;  // "PROG" stands for the program's name
};

// A new row gives both a subcommand and a script, since make_completion_command() and
// completion_script() read the same table.
constexpr Shell kShells[] = {
    {"bash", kBash,
     "Writes the bash completion script for PROG to standard output.\n"
     "It completes subcommands and flags, and falls back to file names elsewhere.\n"
     "\n"
     "To load completions in the current shell:\n"
     "\n"
     "\tsource <(PROG completion bash)\n"
     "\n"
     "To load them in every new shell, save the script where bash looks for completions:\n"
     "\n"
     "\tPROG completion bash > ~/.local/share/bash-completion/completions/PROG\n"
     "\n"
     "or, for all users, to /etc/bash_completion.d/PROG. Then start a new shell.\n"},
    {"fish", kFish,
     "Writes the fish completion script for PROG to standard output.\n"
     "\n"
     "To load completions in the current shell:\n"
     "\n"
     "\tPROG completion fish | source\n"
     "\n"
     "To load them in every new shell:\n"
     "\n"
     "\tPROG completion fish > ~/.config/fish/completions/PROG.fish\n"
     "\n"
     "Then start a new shell.\n"},
    {"powershell", kPowerShell,
     "Writes the PowerShell completion script for PROG to standard output.\n"
     "\n"
     "To load completions in the current session:\n"
     "\n"
     "\tPROG completion powershell | Out-String | Invoke-Expression\n"
     "\n"
     "To load them in every new session, add the line above to your PowerShell profile.\n"},
    {"zsh", kZsh,
     "Writes the zsh completion script for PROG to standard output.\n"
     "\n"
     "Completion must be switched on in zsh; if it is not yet, add this to ~/.zshrc:\n"
     "\n"
     "\tautoload -U compinit; compinit\n"
     "\n"
     "To load completions in the current shell:\n"
     "\n"
     "\tsource <(PROG completion zsh)\n"
     "\n"
     "To load them in every new shell, save the script as _PROG in a folder of your $fpath:\n"
     "\n"
     "\tPROG completion zsh > \"${fpath[1]}/_PROG\"\n"
     "\n"
     "Then start a new shell.\n"},
};

}  // namespace

std::string completion_script(std::string_view shell, std::string_view name, bool descriptions) {
  for (const Shell& s : kShells) {
    if (s.name == shell) {
      return replace_all(replace_all(s.script, "PROG", name), "@DESC@", descriptions ? "1" : "0");
    }
  }
  return {};
}

// The returned command has no action, so running it alone shows its help with the shells listed
// below it. `program` is copied into the texts and not kept.
std::unique_ptr<Command> make_completion_command(std::string_view program, Streams streams) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      replace_all("Writes a script that lets your shell complete PROG's commands and flags.\n"
                  "Each shell below has a command of its own; its help says how to load the script.\n",
                  "PROG", program));
  for (const Shell& s : kShells) {
    auto shell = std::make_unique<Command>(
        std::string(s.name), fmt::format("Generate the autocompletion script for {}", s.name),
        replace_all(s.long_text, "PROG", program));
    // The flag has just the raw pointer; the copy of the shared pointer inside the action keeps
    // the bool alive. Replacing the action would free it while the flag still points there.
    auto no_descriptions = std::make_shared<bool>(false);
    shell->local_flags().add_bool("no-descriptions", 0, false, "disable completion descriptions",
                                  no_descriptions.get());
    shell->set_action([streams, no_descriptions, name = s.name](Command& cmd, std::span<const std::string>)
                          -> std::expected<void, Error> {
      streams.out << completion_script(name, cmd.root().name(), !*no_descriptions);
      return {};
    });
    completion->add_command(std::move(shell));
  }
  return completion;
}

std::vector<std::pair<std::string, std::string>> complete(Command& root,
                                                          std::span<const std::string> words) {
  std::vector<std::pair<std::string, std::string>> out;
  // The last word is the one being typed and may be empty; the words before it only locate the
  // command. If serve has a --port flag, {"serve", "--po"} finds serve and gives back "--port"
  // with its usage text.
  const std::string current = words.empty() ? std::string() : words.back();
  const auto before = words.empty() ? words : words.first(words.size() - 1);
  auto found = find(root, before);
  if (!found) return out;
  Command& cmd = *found->command;
  // No run() has happened on this command, so its help flag has to be added before flags are
  // listed.
  cmd.init_help_flag();

  // After "--", or right after a flag that takes a value, there is nothing of ours to offer.
  const auto& rest = found->words;
  if (std::find(rest.begin(), rest.end(), "--") != rest.end()) return out;
  if (!rest.empty() && rest.back().starts_with("-") && detail::takes_next_word(cmd, rest.back())) {
    return out;
  }

  // A lone "-" matches both forms of a flag, such as --port and -p, while "--" matches just the
  // long ones. Flag words end here, so no subcommand is offered for them.
  if (current.starts_with("-")) {
    auto flags = cmd.all_flags();
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : flags) {
      if (f->hidden) continue;
      if (std::string name = "--" + f->name; name.starts_with(current)) out.emplace_back(name, f->usage);
      if (f->shorthand != 0) {
        if (std::string name = std::string("-") + f->shorthand; name.starts_with(current)) {
          out.emplace_back(name, f->usage);
        }
      }
    }
    return out;
  }
  if (!detail::strip_flags(cmd, rest).empty()) return out;  // a positional word came already
  for (const Command* sub : cmd.sorted_commands()) {
    // is_available() is false for the help command, so it is let in by the second test. The
    // request command is attached while this runs, and its hidden mark keeps it out.
    if (!sub->is_available() && !sub->is_help_command()) continue;
    if (std::string name(sub->name()); name.starts_with(current)) out.emplace_back(name, sub->short_text());
  }
  return out;
}

std::unique_ptr<Command> make_complete_request_command(Streams streams) {
  auto request = std::make_unique<Command>(
      std::string(kCompleteRequest) + " [command-line]",
      "Request shell completion candidates for the given command line");
  request->hidden = true;
  // The words belong to the line being completed. If they were parsed here, a "--help" among them
  // would print this command's help in place of candidates.
  request->disable_flag_parsing = true;
  request->set_action([streams](Command& cmd, std::span<const std::string> words)
                          -> std::expected<void, Error> {
    // The scripts cut at the first tab and read line by line, so a name or description with a line
    // break would turn into extra candidates.
    for (const auto& [name, description] : complete(cmd.root(), words)) {
      streams.out << name;
      if (!description.empty()) streams.out << '\t' << description;
      streams.out << '\n';
    }
    return {};
  });
  return request;
}

}  // namespace corvale::cli
