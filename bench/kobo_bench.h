#pragma once
// The device figures: copying a book to the stand-in Kobo against scp, and resolving a book
// among the device's files against the ssh client running the same shell texts. They need
// the test peers (bench/run.sh) and talk to the device as TEST_KOBO_HOST6, the address whose
// traffic TEST_KOBO_SHAPE can slow to a Kobo's Wi-Fi.

#include <filesystem>
#include <string>

#include "report.h"

namespace tomekeep_bench {

struct KoboBenchSetup {
    bool quick = false;               // 5 MB unshaped, 500 device files, no targets
    std::filesystem::path work;       // the run's private folder
    std::filesystem::path data_home;  // the core's XDG_DATA_HOME (its listing cache lives there)
    std::string generator;            // tomekeep-make-library
};

// Adds the figures to the report; answers how many steps failed.
int kobo_section(Report& report, const KoboBenchSetup& setup);

}  // namespace tomekeep_bench
