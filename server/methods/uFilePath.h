// The path rule of the file methods: turns the folder and file names that a
// client sends into a path on disk, and refuses every name that would lead
// outside the folder the client may use.
// Thread-safety: a pure function of its arguments and the file system.
#pragma once

#include <string>

// A checked path: absolute, "/" separators, symbolic links resolved.
struct TClientPath {
  std::string Folder;  // the folder that holds the file
  std::string File;    // the file; always strictly inside Folder
};

// Applies the path rule to Root + FolderPart + "\" + FileName, where Root is
// the permitted folder (an absolute path that the server chose) and
// FolderPart and FileName are the client's text.  In the client's text "\"
// and "/" both separate names; empty names and "." are skipped; ".." removes
// the name before it.  A name with ":" or a NUL byte, a name longer than 255
// bytes and a path longer than 4095 bytes are refused.  The folder must be
// Root itself or lie inside it, and the file must lie strictly inside the
// folder, both as written and after following the symbolic links of the
// part of the path that exists.
// Returns true and fills Out, or returns false and sets Error to an English
// message that names the path only as the client wrote it.
bool CheckClientPath(const std::string& Root, const std::string& FolderPart,
                     const std::string& FileName, TClientPath& Out, std::string& Error);

// Returns the client's path as error messages show it: FolderPart + "\" +
// FileName (FileName alone when FolderPart is empty), with control
// characters escaped and cut to a readable length.
std::string ClientPathText(const std::string& FolderPart, const std::string& FileName);
