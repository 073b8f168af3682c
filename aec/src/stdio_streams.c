/* The audio processing module is compiled as position-independent executable code and reaches
 * the C library's `stdout` and `stderr` as if they were local to the program. A shared object
 * cannot satisfy such references from the C library, so the library defines its own hidden
 * pointers to the same streams. No stdio.h here: it declares these names differently. */
struct _IO_FILE;
extern struct _IO_FILE _IO_2_1_stdout_;
extern struct _IO_FILE _IO_2_1_stderr_;

__attribute__((visibility("hidden"))) struct _IO_FILE* stdout = &_IO_2_1_stdout_;
__attribute__((visibility("hidden"))) struct _IO_FILE* stderr = &_IO_2_1_stderr_;
