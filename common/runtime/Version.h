#pragma once
// The service's version: logged at start, answered as "ServerVersion", gated
// by a page's "minServerVersion", written to the version file and shown in the
// monitor's About box. A macro so that it joins literal texts at compile time.
// Change it here only.

#define KESTROVA_VERSION "1.0.22.0804"
