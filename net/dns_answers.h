#pragma once
// Readers of DNS answers (as DnsQuery::StartRecords hands them over) for SRV and MX records.
// Any bytes may come in: a malformed answer yields false, never a crash.

#include <string>
#include <vector>

namespace net {

struct SrvRecord {
    int priority = 0, weight = 0, port = 0;
    std::string target; // without the trailing dot; "." (empty here) means "not offered"
};

struct MxRecord {
    int preference = 0;
    std::string host; // without the trailing dot
};

// The records of the answer's answer section, in the order given; false when it is malformed.
bool ReadSrvAnswer(const std::string& answer, std::vector<SrvRecord>& out);
bool ReadMxAnswer(const std::string& answer, std::vector<MxRecord>& out);

} // namespace net
