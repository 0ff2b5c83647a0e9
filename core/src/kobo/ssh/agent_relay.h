#pragma once
// An in-process stand-in for the user's SSH agent that shows the SSH library only the
// identities the cascade chose. The library's own agent login offers every identity the
// agent holds, which would overrun the per-connection request budget; behind the relay it
// sees exactly the selected ones, and signing requests go on to the real agent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tomekeep_core::kobo::ssh {

class AgentRelay {
public:
    // Connects to the agent named by "SSH_AUTH_SOCK" and lists its identities; nothing when
    // the variable is unset, nobody listens there, or the agent cannot list. Each exchange
    // with the real agent waits at most `io_timeout`.
    static std::unique_ptr<AgentRelay> open(std::chrono::milliseconds io_timeout);
    ~AgentRelay();
    AgentRelay(const AgentRelay&) = delete;
    AgentRelay& operator=(const AgentRelay&) = delete;

    std::size_t identity_count() const { return identities_.size(); }
    // The socket to hand to the SSH library as its agent; the library closes it when its
    // session is freed, so the relay never does.
    int library_fd() const { return library_fd_; }
    // Which identities (indices into the agent's list, in order) the listing shows.
    void select(std::vector<std::size_t> indices) {
        std::lock_guard<std::mutex> lock(mutex_);
        selected_ = std::move(indices);
    }

private:
    struct Identity {
        std::string blob;
        std::string comment;
    };
    AgentRelay() = default;
    void serve();

    int agent_fd_ = -1;
    int relay_fd_ = -1;
    int library_fd_ = -1;
    std::vector<Identity> identities_;
    std::mutex mutex_;
    std::vector<std::size_t> selected_;
    bool agent_broken_ = false;  // touched by the relay thread only
    std::thread thread_;
};

}  // namespace tomekeep_core::kobo::ssh
