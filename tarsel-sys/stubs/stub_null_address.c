/* tarsel_session_diff as an absolute symbol of value 0: the loader finds it
 * without an error, at address null. */
__asm__(".globl tarsel_session_diff\n.set tarsel_session_diff, 0\n");
