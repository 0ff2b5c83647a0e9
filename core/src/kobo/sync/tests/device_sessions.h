#pragma once
// The stand-in Kobo's SSH sessions, seen from the test: the session process of each
// connection to [::1]:22 (only tests holding RESOURCE_LOCK sshd connect there, so they are
// the test's own) and the shell it runs, to stop, cut or resume them mid-call.

#include <dirent.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace tomekeep_core::kobo::sync::testing {

// Session processes ("sshd: root@notty") of the connections made to [::1]:22.
inline std::set<int> v6_sessions() {
    std::set<int> pids;
    FILE* p = ::popen("ss -Htnp state established src '[::1]:22' 2>/dev/null", "r");
    if (p == nullptr) return pids;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    static const std::regex pid_re("pid=([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), pid_re), end; it != end; ++it) {
        pids.insert(std::stoi((*it)[1]));
    }
    return pids;
}

// The first child of `parent` whose command is `comm`; 0 when there is none.
inline int child_named(int parent, const std::string& comm) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return 0;
    int found = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == comm) {
            found = std::stoi(name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace tomekeep_core::kobo::sync::testing
