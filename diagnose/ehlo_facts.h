#pragma once
// What an EHLO reply offers, as the report holds it.

#include "diagnose/report.h"

namespace diagnose {

// Fills the extensions of `e` from e.lines (the first line names the server, the others one
// extension each).
void ParseEhlo(EhloInfo& e);

} // namespace diagnose
