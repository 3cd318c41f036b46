/* A library with the tool library's entry points, for binding tests; built
   once with all five, once without filter_codec_opts, and once with
   ffmpeg_set_host besides, which keeps what it was last handed. */
int ffmpeg_main(void) { return -1; }
void ffmpeg_cleanup(void) {}
int setup_find_stream_info_opts(void) { return -1; }
#ifndef WITHOUT_FILTER_CODEC_OPTS
int filter_codec_opts(void) { return -1; }
#endif
int opt_default(void) { return -1; }
#ifdef WITH_SET_HOST
static const void* lentHost;
static int setHostCalls;
void ffmpeg_set_host(const void* host) {
  lentHost = host;
  ++setHostCalls;
}
const void* stub_lent_host(void) { return lentHost; }
int stub_set_host_calls(void) { return setHostCalls; }
#endif
