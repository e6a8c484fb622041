// The management pages' templates compiled into the program: a file tree holding the folder
// "templates" with the files of ui/manage/templates/ as they are in the source tree at build time.
#pragma once

#include "lib/tmpl/file_tree.hpp"

namespace corvale::ui::manage {

// The tree; it lives as long as the program.
const tmpl::FileTree& TemplateFiles();

}  // namespace corvale::ui::manage
