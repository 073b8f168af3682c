/* The audio processing module is position-independent executable code that reaches `stdout` and
 * `stderr` as if they were part of the program. In a shared object those references must be
 * satisfied locally: hidden pointers to the C library's own streams. (No stdio.h: it declares
 * these names differently.) */
struct _IO_FILE;
extern struct _IO_FILE _IO_2_1_stdout_;
extern struct _IO_FILE _IO_2_1_stderr_;

__attribute__((visibility("hidden"))) struct _IO_FILE* stdout = &_IO_2_1_stdout_;
__attribute__((visibility("hidden"))) struct _IO_FILE* stderr = &_IO_2_1_stderr_;
