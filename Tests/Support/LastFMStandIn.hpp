#pragma once

#include "Platform/ChildProcess.hpp"
#include "Platform/Json.hpp"
#include "Support/TestSupport.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tolvar::testing {

// The stand-in Last.fm service (Tests/Support/lastfm_standin.py) on 127.0.0.1: it checks the form
// body and "api_sig" of every call and answers in the service's format.
class LastFMStandIn {
public:
    // Throws when the service does not start.
    LastFMStandIn(const std::string& apiKey, const std::string& secret);

    int port() const { return port_; }
    std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/2.0/"; }
    std::string authURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/auth/"; }

    // Replies for the next calls, in order ({"status", "body"} or {"status", "raw"}, each with an
    // optional "delay" in seconds; a delay alone answers the default); calls beyond them get a
    // successful default.
    void script(const json::Json& replies);
    // Forgets the calls received and the scripted replies.
    void reset();
    // Every call since reset(): {"params": {...}, "problems": [...]}.
    std::vector<json::Json> requests() const;

private:
    TemporaryDirectory folder_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

} // namespace tolvar::testing
