/*
 * Reads a provider's autoconfig XML with libxml2 into AutoconfigServer records and expands the
 * user-name placeholders. ReadAutoconfig checks the size, parses with network access and
 * diagnostics off, rejects a document type, and requires the clientConfig root element. Under each
 * emailProvider, Provider collects the outgoingServer elements of type smtp using the small node
 * helpers Named, Text, Attribute and Port. The parsed document is freed before returning on every
 * path after a successful parse.
 */
#include "discover/autoconfig.h"

#include "discover/domains.h"

#include <cctype>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace discover {

namespace {

// A provider's file is a few kilobytes; a larger one is not read at all.
constexpr std::size_t kMaxBytes = 256 * 1024;

// Only element nodes match, so text and comment nodes with the same name are ignored.
bool Named(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Concatenates the direct text and CDATA children, so nested elements contribute nothing, then
// trims ASCII whitespace at both ends; whitespace-only content gives an empty string.
std::string Text(const xmlNode* n) {
    std::string s;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            if (c->content)
                s += reinterpret_cast<const char*>(c->content);
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The attribute's first text child, or empty when the attribute is absent or has no content.
std::string Attribute(const xmlNode* n, const char* name) {
    for (const xmlAttr* a = n->properties; a; a = a->next)
        if (std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0 && a->children &&
            a->children->content)
            return reinterpret_cast<const char*>(a->children->content);
    return {};
}

int Port(const std::string& s) {
    // Only 1 to 5 digits reach stoi, so it cannot overflow or throw; "99999" parses but is out of
    // range and gives 0.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int p = std::stoi(s);
    return p >= 1 && p <= 65535 ? p : 0;
}

void Provider(const xmlNode* provider, std::vector<AutoconfigServer>& out) {
    for (const xmlNode* s = provider->children; s; s = s->next) {
        // The type attribute is compared exactly, so "SMTP" in upper case is skipped.
        if (!Named(s, "outgoingServer") || Attribute(s, "type") != "smtp")
            continue;
        AutoconfigServer server;
        for (const xmlNode* f = s->children; f; f = f->next) {
            // A repeated child element overwrites the earlier value, except authentication, where
            // every entry is kept in order.
            if (Named(f, "hostname"))
                server.host = Text(f);
            else if (Named(f, "port"))
                server.port = Port(Text(f));
            else if (Named(f, "socketType"))
                server.socketType = Text(f);
            else if (Named(f, "authentication"))
                server.authentication.push_back(Text(f));
            else if (Named(f, "username"))
                server.username = Text(f);
        }
        // Servers with an unusable host name are dropped silently, not reported.
        if (UsableHostName(server.host))
            out.push_back(std::move(server));
    }
}

} // namespace

bool ReadAutoconfig(const std::string& xml, std::vector<AutoconfigServer>& out,
                    std::string& error) {
    // out is emptied first, so a failed read leaves it empty.
    out.clear();
    if (xml.size() > kMaxBytes) {
        error = "the file is longer than " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    // No network, no entity expansion, no messages on stderr.
    const int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    // The size check above keeps the length within int for libxml2's signature.
    xmlDoc* doc =
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "config.xml", nullptr, flags);
    if (!doc) {
        error = "not well-formed XML";
        return false;
    }
    bool ok = false;
    // Any internal or external subset rejects the file, even one that defines no entities.
    if (doc->intSubset || doc->extSubset) {
        error = "the file declares a document type (refused)";
    } else if (const xmlNode* root = xmlDocGetRootElement(doc);
               !root || !Named(root, "clientConfig")) {
        error = "the root element is not clientConfig";
    } else {
        for (const xmlNode* p = root->children; p; p = p->next)
            if (Named(p, "emailProvider"))
                Provider(p, out);
        ok = true;
    }
    // Freed on every path after a successful parse; the node pointers inside out's strings were
    // copied, so nothing refers to the freed document.
    xmlFreeDoc(doc);
    return ok;
}

// Uses the last '@'. An address without '@' is treated as all local part with an empty domain.
std::string ExpandUserName(const std::string& form, const std::string& address) {
    const auto at = address.rfind('@');
    const std::string local = at == std::string::npos ? address : address.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    // An empty form stands for the whole address.
    if (form.empty())
        return address;
    std::string out = form;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"%EMAILADDRESS%", address},
                                     {"%EMAILLOCALPART%", local},
                                     {"%EMAILDOMAIN%", domain}})
        for (std::size_t pos; (pos = out.find(key)) != std::string::npos;)
            out.replace(pos, key.size(), value);
    return out;
}

} // namespace discover
