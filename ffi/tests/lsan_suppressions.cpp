// The SMB layer tells LeakSanitizer about a leak inside libsmbclient, but the shared export
// library hides that hook with every other core symbol; a test that links the shared library
// repeats it (the sanitizer runtime calls this hook at start-up).

extern "C" {

// libsmbclient (Samba 4.17) copies its log file name into a fresh talloc string for every new
// context (debug_set_logfile) and never frees the old one: a leak inside the library. Without
// frame pointers in Samba's libraries the reported stack ends in libtalloc, so match that;
// nothing of ours allocates with talloc.
const char* __lsan_default_suppressions() {
    return "leak:debug_set_logfile\nleak:libtalloc.so\n";
}

}  // extern "C"
