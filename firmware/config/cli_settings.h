#pragma once
// Product settings of the command line.

// Shown by the shell banner after "Read the manual: ".
#define PELORIX_CLI_MANUAL_URL "https://docs.ornel.io/pad/manual"

// Shown by "help" after "Find out more: ".
#define PELORIX_CLI_DOCS_URL "https://docs.ornel.io/pad/radio-cli"
