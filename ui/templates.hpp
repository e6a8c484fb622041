// The page templates compiled into the program: a file tree holding the folder "templates" with
// base.html.twig, layout.html.twig and index.html.twig, as they are in ui/templates/ of the
// source tree at build time.
#pragma once

#include "lib/tmpl/file_tree.hpp"

namespace corvale::ui {

// The tree; it lives as long as the program.
const tmpl::FileTree& TemplateFiles();

}  // namespace corvale::ui
