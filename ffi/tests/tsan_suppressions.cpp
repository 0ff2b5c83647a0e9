// Reports ThreadSanitizer would make about code that is not ours, built into every test of
// the export layer (the sanitizer runtime calls this hook at start-up).

extern "C" {

// ThreadSanitizer does not see the synchronisation inside libraries built without it: libvips,
// GLib and ORC hand image regions and compiled code between their own worker threads, libjpeg
// and zlib work inside them, SQLite and libsmbclient serialise themselves. Reports whose
// racing accesses lie inside these libraries are theirs.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name TSan looks up.
const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libvips.so\n"
           "race:liborc-0.4.so\n"
           "race:libjpeg.so\n"
           "race:libpng16.so\n"
           "race:libz.so\n"
           "race:libsqlite3.so\n"
           "mutex:liborc-0.4.so\n"
           "called_from_lib:libvips.so.42\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:liborc-0.4.so.0\n";
}

}  // extern "C"
