// Which file names a log file name with variables can produce, so that
// pruning old log files never takes a file some other program wrote.
#pragma once

// 1 when name (a directory entry) can have been made from the template
// (the last component of a configured log file name, such as "${pid}.log"
// or "zq_$USER-${proc_start_time}.log") with the values its variables can
// hold, else 0. A variable whose value is now digits and separators (a
// process id, a date, a time) stands for digits in the places of its digits
// and the same separators between them; any other variable stands for its
// value as it is now. Variables are read from the environment, as the log
// file's name was.
int log_name_from_template(const char* tmpl, const char* name);
