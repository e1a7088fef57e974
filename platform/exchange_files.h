#pragma once
// Text files of the exchange folder: CP936 bytes, CR LF lines, names found
// whatever their letter case (as the host program may spell them otherwise).
#include <optional>
#include <string>
#include <vector>

#include "platform/hand_over_gate.h"

namespace platform {

// The path of `name` in `folder`, matched ignoring ASCII letter case; an
// exact match wins. Nothing when no such file exists.
std::optional<std::string> FindFile(const std::string& folder, const std::string& name);

// Splits file contents into lines; CR LF, a lone LF and a lone CR each end a
// line, and a final line ending adds no empty line.
std::vector<std::string> SplitLines(const std::string& contents);

std::optional<std::string> ReadFileBytes(const std::string& folder, const std::string& name);
std::optional<std::vector<std::string>> ReadLines(const std::string& folder, const std::string& name);

// Writes each line followed by CR LF, replacing the file. An existing file
// in another letter case is overwritten in place; a new file takes `name`.
// The folder is created when missing.
bool WriteLines(const std::string& folder, const std::string& name, const std::vector<std::string>& lines);
bool WriteFileBytes(const std::string& folder, const std::string& name, const std::string& bytes);
// As WriteLines, but the lines go to a temporary file that is then renamed
// over the target: a reader sees the old file or the new one, never half of
// one, and a reader that already opened the old file keeps reading it.
bool ReplaceLines(const std::string& folder, const std::string& name, const std::vector<std::string>& lines);
bool ReplaceFileBytes(const std::string& folder, const std::string& name, const std::string& bytes);
// As ReplaceLines, for a file handed to the host, which reads it once right
// after our notice: the old file is unlinked before the new one is renamed
// into place. ext4 writes a file renamed over another one to disk at once,
// and the rename waits for it (a safeguard for kept files replaced that
// way): about 0.2 ms a request on a virtual disk, for a file that need not
// outlive a power cut. Between the unlink and the rename there is no file;
// the host only reads it after the notice. With a gate, the rename into
// place only happens while the gate is open (see HandOverGate).
bool HandOverLines(const std::string& folder, const std::string& name, const std::vector<std::string>& lines,
                   HandOverGate* gate = nullptr);
bool AppendFileBytes(const std::string& folder, const std::string& name, const std::string& bytes);

// Removes the file whatever its letter case. True when no such file remains.
bool RemoveFile(const std::string& folder, const std::string& name);

bool EnsureFolder(const std::string& folder);

}  // namespace platform
