// The home page (/home): the state of the host at a glance for the signed-in administrator,
// over what it may see: how many domains, mailboxes and aliases there are (active and not), the
// quota given out and used, the domains nearest their limits, the latest changes, and for a
// super administrator whether the mail server's look-up indexes are in place. Every figure is
// read from the kept counts and a few sums, never domain by domain.
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETHome(http::Context& c, App& app);

}  // namespace corvale::ui::manage
