#pragma once
// The copy folder's own files: the service version file, the per-session
// Tempfile tree and library copies left behind by an earlier run, all in the
// folder adapterCopyPath() names. Failures are logged as warnings and leave
// what is already there. Paths are built as std::string: an allocation
// failure throws to the caller, which catches at its noexcept edge.

// Writes "Kestrova version=<version>" to ARDEQKestrovaMainVersion; without a
// copy folder it only logs the failure.
void writeVersionFile();
// Removes the Tempfile tree of an earlier run and makes Session_0 ...
// Session_<slotCount - 1> anew. Only for a copy folder that is set.
void prepareTempfileTree(int slotCount);
// Deletes the library files (".so") directly in the copy folder: copies of a
// run that ended without releasing them. Nothing without a copy folder.
void deleteStrayLibraries();
