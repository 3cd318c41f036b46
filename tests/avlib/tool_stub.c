/* A library with the tool library's entry points, for binding tests; built
   once with all five and once without filter_codec_opts. */
int ffmpeg_main(void) { return -1; }
void ffmpeg_cleanup(void) {}
int setup_find_stream_info_opts(void) { return -1; }
#ifndef WITHOUT_FILTER_CODEC_OPTS
int filter_codec_opts(void) { return -1; }
#endif
int opt_default(void) { return -1; }
