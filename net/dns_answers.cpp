/*
 * Turns the raw answers that StartRecords hands over into SRV and MX record lists with c-ares's
 * parsers. An answer with no records of the requested type is a success with an empty list; every
 * other parse failure yields false.
 */
#include "net/dns_answers.h"

#include <ares.h>

namespace net {

namespace {

// A null name becomes empty, and "." becomes "".
std::string Host(const char* name) {
    std::string h = name ? name : "";
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    return h;
}

const unsigned char* Bytes(const std::string& answer) {
    return reinterpret_cast<const unsigned char*>(answer.data());
}

} // namespace

// out is cleared first, so it is empty whenever false is returned. The c-ares list is freed only
// after its entries have been copied.
bool ReadSrvAnswer(const std::string& answer, std::vector<SrvRecord>& out) {
    out.clear();
    ares_srv_reply* head = nullptr;
    const int status = ares_parse_srv_reply(Bytes(answer), static_cast<int>(answer.size()), &head);
    if (status != ARES_SUCCESS)
        return status == ARES_ENODATA;
    for (const ares_srv_reply* r = head; r; r = r->next)
        out.push_back({r->priority, r->weight, r->port, Host(r->host)});
    ares_free_data(head);
    return true;
}

bool ReadMxAnswer(const std::string& answer, std::vector<MxRecord>& out) {
    out.clear();
    ares_mx_reply* head = nullptr;
    const int status = ares_parse_mx_reply(Bytes(answer), static_cast<int>(answer.size()), &head);
    if (status != ARES_SUCCESS)
        return status == ARES_ENODATA;
    for (const ares_mx_reply* r = head; r; r = r->next)
        out.push_back({r->priority, Host(r->host)});
    ares_free_data(head);
    return true;
}

} // namespace net
