// The management pages' stylesheet and script compiled into the program: a file tree holding
// css/bootstrap.min.css and js/bootstrap.bundle.min.js as the system's toolkit package had them
// at build time. The pages load them from /manage/assets/, so they need no network.
#pragma once

#include "lib/tmpl/file_tree.hpp"

namespace corvale::ui::manage {

// The tree; it lives as long as the program.
const tmpl::FileTree& PageAssets();

// corvale's own stylesheet and script beside them: assets/corvale.css and assets/corvale.js of
// ui/manage/.
const tmpl::FileTree& OwnPageAssets();

}  // namespace corvale::ui::manage
