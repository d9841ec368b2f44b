// No executable data: a process whose personality has READ_IMPLIES_EXEC gets every
// readable mapping executable (heap, data, anonymous memory), and a mapping asked for
// without PROT_EXEC comes back executable, past the sandbox's rule that memory never
// is. The kernel clears the flag when it starts an x86-64 program but leaves it to a
// 32-bit x86 one, which inherits it (setarch --read-implies-exec, or a parent that
// had it).
#pragma once

// When the personality has READ_IMPLIES_EXEC: clears it and starts the program afresh
// (/proc/self/exe, the same arguments and environment), so that no mapping made at
// start stays executable. Returns only when the flag was not set (true), or when it
// could not be cleared or the program not started again (false, errno set). Must run
// before anything that refuses a new program, and before the credentials are taken
// out of the environment.
bool drop_read_implies_exec(char** argv);
