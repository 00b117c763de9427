// Linked into the test programs, the emulator and orvale-server. Threads that their own work released
// (a socket's I/O thread, a queue that ran its owner's last task, a worker that read the service for
// a command) can end after main returns. OpenSSL's own
// exit handler would free the library's state first; each such thread's per-thread state (its
// random generator, its error queue) would then never be freed, and the leak checker would fail
// the run on it. Initialised before anything else, without that exit handler, the library frees a
// thread's state when the thread ends, and its shared state stays reachable until the process is
// gone.
#include <openssl/crypto.h>

namespace {

// Priority 101: before every static initialiser of default priority, among them Asio's, which
// initialises OpenSSL itself (the first initialisation decides whether the exit handler is set).
__attribute__((constructor(101))) void initialiseTlsWithoutExitHandler() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
