#pragma once
// Checks a diagnosis document against docs/diagnosis.schema.json with Python's jsonschema.

#include "support/temp_files.h"

#include <cstdio>
#include <string>

namespace clitest {

// Empty when the document is valid (and the schema itself is), else the validator's message.
inline std::string SchemaErrors(const std::string& document) {
    testsupport::TempDir dir;
    const std::string doc = dir.Write("report.json", document);
    const std::string schema = std::string(ST_SOURCE_DIR) + "/docs/diagnosis.schema.json";
    const std::string cmd = std::string(ST_SYSTEM_PYTHON) +
                            " -c 'import json, sys, jsonschema\n"
                            "schema = json.load(open(sys.argv[2]))\n"
                            "jsonschema.Draft202012Validator.check_schema(schema)\n"
                            "jsonschema.validate(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
                            "schema)' '" +
                            doc + "' '" + schema + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int rc = ::pclose(p);
    return rc == 0 ? "" : out.empty() ? "python exited with " + std::to_string(rc) : out;
}

} // namespace clitest
