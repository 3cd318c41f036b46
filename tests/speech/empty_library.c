/* Has the speech library's file name but none of its entry points. */
int parlivox_not_whisper(void) { return 0; }
