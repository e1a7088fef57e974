/*
 * Reads and writes the gateway's program records as text, one record per line. WriteProgramRecords
 * writes the same shape that ReadProgramRecords parses.
 */
#include "mqtt-gateway/program_records.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/exchange_files.h"

namespace mqtt_gateway {

// Lines: "host <handle>" and
// "program <name> <handle> <pid> <start time> <started 0|1> <posts to> <metrics|-> <base folder>",
// the base folder last since it may hold blanks.
ProgramRecords ReadProgramRecords(const std::string& path) {
  ProgramRecords records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "host") {
      // A later host line overrides an earlier one.
      fields >> records.hostHandle;
      continue;
    }
    if (kind != "program") continue;
    ProgramRecord record;
    int started = 0;
    // A line that lacks any of these fields, or has a number that does not parse, is skipped
    // whole.
    if (!(fields >> record.name >> record.handle >> record.pid >> record.startTime >> started >> record.postsTo >> record.metricsAddress)) continue;
    if (record.name != "rovan" && record.name != "dorvik") continue;
    if (record.metricsAddress == "-") record.metricsAddress.clear();
    record.startedHere = started == 1;
    // Drops the blank before the folder, so that getline keeps the rest of the line, blanks
    // included, as the folder.
    fields >> std::ws;
    std::getline(fields, record.baseFolder);
    // A record with no folder, or with a handle or pid of 0 or below, is dropped.
    if (record.baseFolder.empty() || record.handle <= 0 || record.pid <= 0) continue;
    records.programs.push_back(std::move(record));
  }
  return records;
}

bool WriteProgramRecords(const std::string& path, const ProgramRecords& records) {
  std::ostringstream text;
  text << "host " << records.hostHandle << "\n";
  for (const auto& p : records.programs) {
    // An empty metrics address is written as -, so every line keeps its field count;
    // ReadProgramRecords turns it back into an empty string.
    text << "program " << p.name << " " << p.handle << " " << p.pid << " " << p.startTime << " " << (p.startedHere ? 1 : 0)
         << " " << p.postsTo << " " << (p.metricsAddress.empty() ? "-" : p.metricsAddress) << " " << p.baseFolder << "\n";
  }
  std::filesystem::path file(path);
  // The file is replaced in its own folder, by its name.
  return platform::ReplaceFileBytes(file.parent_path().string(), file.filename().string(), text.str());
}

}  // namespace mqtt_gateway
