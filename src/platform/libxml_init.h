#pragma once
// libxml2 keeps global parser state that must be set up once, from one thread, before
// documents are parsed on several threads at a time.

namespace priceloom {

// Sets up libxml2's parser state once per process; safe to call from any thread.
void init_libxml();

}  // namespace priceloom
