// The mail server's configuration templates compiled into the program: a file tree holding the
// folder "files" with the files of ui/manage/files/ as they are in the source tree at build time.
#pragma once

#include "lib/tmpl/file_tree.hpp"

namespace corvale::ui::manage {

// The tree; it lives as long as the program.
const tmpl::FileTree& MailServerTemplates();

}  // namespace corvale::ui::manage
