/* The public header as a C11 program sees it: every export called once, every result
 * released at once, as the front end does. Built with -Wall -Wextra -Wpedantic -Werror. */
#include "tomekeep_ffi.h"
#include "tomekeep_version.h"

#include <stdio.h>
#include <string.h>

/* Only the prefix is compared, so trailing fields may vary. The envelope is released whether or
   not it matches, and a null envelope counts as a mismatch. */
static int expect_prefix(char* envelope, const char* prefix) {
    int ok = envelope != NULL && strncmp(envelope, prefix, strlen(prefix)) == 0;
    if (!ok) fprintf(stderr, "unexpected: %s\n", envelope ? envelope : "(null)");
    tomekeep_string_free(envelope);
    return ok;
}

/* Results are combined with &= so every export still runs after a failure; the exit status is 1 if
   any result was unexpected. */
int main(void) {
    int ok = 1;
    /* An empty local_dir makes each library export fail with the unconfigured error without
       touching the disk. */
    const char* cfg = "{\"source\":\"local\",\"local_dir\":\"\"}";
    const char* no_folder = "{\"error\":\"not configured: no local library folder\"}";
    ok &= expect_prefix(tomekeep_version(), "{\"ok\":{\"version\":\"" TOMEKEEP_VERSION "\"}}");
    ok &= expect_prefix(tomekeep_last_diag(), "{\"ok\":{}}");
    ok &= expect_prefix(tomekeep_browse(cfg, "authors", false, false), no_folder);
    ok &= expect_prefix(tomekeep_fetch_books(cfg, NULL, true, false, false), no_folder);
    ok &= expect_prefix(tomekeep_search(cfg, "{}"), no_folder);
    ok &= expect_prefix(tomekeep_detail(cfg, (int64_t)1), no_folder);
    ok &= expect_prefix(tomekeep_open_count(NULL), "{\"error\":\"null string argument\"}");
    ok &= expect_prefix(tomekeep_metadata_stale(cfg), no_folder);
    ok &= expect_prefix(tomekeep_kobo_ssh("{}"), "{\"error\":\"missing ip\"}");
    ok &=
        expect_prefix(tomekeep_kobo_handoff_check("[]"), "{\"error\":\"not configured: Kobo IP\"}");
    ok &= expect_prefix(tomekeep_kobo_handoff_ensure("{\"ip\":\" \"}"),
                        "{\"error\":\"not configured: Kobo IP\"}");
    ok &= expect_prefix(tomekeep_kobo_resolve("{}"), "{\"error\":\"missing ip\"}");
    ok &= expect_prefix(tomekeep_kobo_open_path("{\"ip\":\"127.0.0.9\"}"),
                        "{\"error\":\"missing path\"}");
    ok &= expect_prefix(tomekeep_kobo_sync(cfg), no_folder);
    /* Only the opening done count is fixed; the remaining progress fields are not checked. */
    ok &= expect_prefix(tomekeep_kobo_progress(), "{\"ok\":{\"done\":0,");
    ok &=
        expect_prefix(tomekeep_kobo_forget_host_key(NULL), "{\"error\":\"null string argument\"}");
    /* A cover with no bytes is still passed to the release function, as the front end releases
       every result. */
    TomekeepBytes cover = tomekeep_cover(cfg, "/nowhere", 187u, 240u);
    ok &= cover.data == NULL && cover.len == 0;
    tomekeep_bytes_free(cover.data, cover.len);
    tomekeep_string_free(NULL);
    return ok ? 0 : 1;
}
