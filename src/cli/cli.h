// `qv`, the command-line front end: runs any command of the table headlessly.
#pragma once

#include <optional>
#include <span>

#include "app/application.h"

namespace qv {

// argv[0] is the program name. Returns the exit status: 0 on success, 1 when the command
// failed, 2 for a usage error, 130 when a stop signal canceled the job.
int cli_main(Application& app, std::span<char* const> argv);

// Answers a command line that runs no verb: help and the version on standard output
// (status 0), a usage error on standard error (status 2). None when a verb is to run, which
// takes cli_main. Needs no application, so that these touch no data directory.
std::optional<int> answer_without_application(std::span<char* const> argv);

// Shows a failure that ended qv before or around its verb as its errors are shown: a JSON
// line on a pipe, the text on a terminal.
void report_failure(const std::string& text);

}  // namespace qv
