// Start-up of the store: publishes each entity's time defaults from its field descriptors.
#pragma once

namespace corvale::store {

// Sets the published defaults of store/account, alias, domain, logentry and mailbox. Called once
// at program start, before the command line is looked at; calling it again changes nothing.
void InitRuntime();

}  // namespace corvale::store
