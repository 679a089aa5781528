// The naming rule of received files: the name a file takes is the announced name reduced to
// its last path component, else one of kMaxRenameAttempts numbered alternatives; every name whose
// alternatives can meet another's shares one key (name_lock_key), so that a lock on the key covers
// every name either transfer may end under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dropnote {

inline constexpr int kMaxRenameAttempts = 100;

// The last component after '/', or nothing for a name that is empty, ".", "..", or holds NUL.
std::optional<std::string> received_file_name(std::string_view announced);

// The n-th alternative for a taken name: report.pdf -> report_1.pdf, archive.tar.gz ->
// archive.tar_1.gz, notes -> notes_1, .bashrc -> .bashrc_1, draft. -> draft_1.
std::string alternative_name(std::string_view name, int n);

// The lock a received name takes: shared by every name whose alternatives can meet its own
// (report.pdf, report_1.pdf and report_1_2.pdf all give report.pdf).
std::string name_lock_key(std::string_view name);

}  // namespace dropnote
