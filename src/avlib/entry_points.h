// The entry points the program calls in each media library, in binding order.
// Only what this FFmpeg exports publicly is listed; what stock FFmpeg cannot do
// (registering protocols and formats) is done by the program's own registry.
// Included by avlib.h.
#pragma once

// Each list is an X-macro that applies the macro passed as X to every name in turn. BindMedia
// expands it with PARLIVOX_BIND_avutil, which sets avutil.<name> from GetLibProc on the
// stringified name, so each entry needs a field of that exact name in the avutil table or the
// build fails. Names bind in listed order; if a lookup throws, BindTable resets the whole table
// and LoadAVLibraries frees the library, leaving every avutil slot empty. Every line but the last
// ends with a backslash.
#define PARLIVOX_AVUTIL_ENTRY_POINTS(X) \
  X(av_get_channel_layout_string) \
  X(av_aes_alloc) \
  X(av_aes_init) \
  X(av_aes_crypt) \
  X(av_int_list_length_for_size) \
  X(av_display_rotation_get) \
  X(av_bprint_init) \
  X(av_bprint_finalize) \
  X(av_malloc) \
  X(av_realloc) \
  X(av_realloc_f) \
  X(av_realloc_array) \
  X(av_free) \
  X(av_mallocz) \
  X(av_strdup) \
  X(av_freep) \
  X(av_fast_malloc) \
  X(av_fifo_alloc) \
  X(av_fifo_free) \
  X(av_fifo_freep) \
  X(av_fifo_reset) \
  X(av_fifo_size) \
  X(av_fifo_space) \
  X(av_fifo_generic_read) \
  X(av_fifo_generic_write) \
  X(av_fifo_realloc2) \
  X(av_fifo_grow) \
  X(av_fifo_write) \
  X(av_fifo_alloc2) \
  X(av_fifo_read) \
  X(av_fifo_freep2) \
  X(av_rescale) \
  X(av_rescale_q) \
  X(av_rescale_q_rnd) \
  X(av_compare_ts) \
  X(av_rescale_delta) \
  X(av_reduce) \
  X(av_find_nearest_q_idx) \
  X(av_log_set_callback) \
  X(av_log) \
  X(av_default_item_name) \
  X(av_log_set_flags) \
  X(av_opt_set_dict) \
  X(av_opt_find) \
  X(av_opt_find2) \
  X(av_opt_next) \
  X(av_opt_set) \
  X(av_opt_set_int) \
  X(av_opt_set_double) \
  X(av_opt_set_bin) \
  X(av_opt_get) \
  X(av_opt_get_int) \
  X(av_opt_get_double) \
  X(av_opt_ptr) \
  X(av_image_copy) \
  X(av_image_copy_plane) \
  X(av_image_get_buffer_size) \
  X(av_image_check_size) \
  X(av_image_fill_arrays) \
  X(av_dict_get) \
  X(av_dict_set) \
  X(av_dict_set_int) \
  X(av_dict_copy) \
  X(av_dict_free) \
  X(av_get_bytes_per_sample) \
  X(av_get_sample_fmt_name) \
  X(av_get_packed_sample_fmt) \
  X(av_sample_fmt_is_planar) \
  X(av_samples_get_buffer_size) \
  X(av_samples_fill_arrays) \
  X(av_get_pix_fmt) \
  X(av_get_pix_fmt_name) \
  X(av_pix_fmt_desc_get) \
  X(av_pix_fmt_get_chroma_sub_sample) \
  X(av_get_channel_layout_nb_channels) \
  X(av_get_default_channel_layout) \
  X(av_channel_layout_compare) \
  X(av_channel_layout_copy) \
  X(av_channel_layout_uninit) \
  X(av_channel_layout_describe_bprint) \
  X(av_channel_layout_describe) \
  X(av_channel_layout_default) \
  X(av_image_alloc) \
  X(av_gettime) \
  X(av_gettime_relative) \
  X(av_usleep) \
  X(av_parse_video_rate) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_ref) \
  X(av_frame_unref) \
  X(av_frame_move_ref) \
  X(av_frame_get_buffer) \
  X(av_frame_copy_props) \
  X(av_frame_get_side_data) \
  X(av_frame_clone) \
  X(av_buffer_create) \
  X(av_buffer_allocz) \
  X(av_buffer_default_free) \
  X(av_buffer_ref) \
  X(av_buffer_unref) \
  X(av_hwdevice_ctx_create) \
  X(av_hwdevice_get_type_name) \
  X(av_hwdevice_find_type_by_name) \
  X(av_hwframe_transfer_data) \
  X(av_thread_message_queue_alloc) \
  X(av_thread_message_queue_free) \
  X(av_thread_message_queue_send) \
  X(av_thread_message_queue_recv) \
  X(av_thread_message_queue_set_err_send) \
  X(av_thread_message_queue_set_err_recv)

// Bound from the second library in kMediaLibraryNames, after avutil. The media lists are expanded
// with -Wdeprecated-declarations silenced, so entries the headers mark deprecated bind without
// warnings.
#define PARLIVOX_SWRESAMPLE_ENTRY_POINTS(X) \
  X(swr_init) \
  X(swr_alloc_set_opts) \
  X(swr_free) \
  X(swr_convert) \
  X(swr_alloc_set_opts2) \
  X(swr_set_compensation)

// Bound into the swscale table. Like each media table, ClearMedia empties it when
// UnloadAVLibraries frees the library, so its slots stay null until the next LoadAVLibraries.
#define PARLIVOX_SWSCALE_ENTRY_POINTS(X) \
  X(sws_freeContext) \
  X(sws_getContext) \
  X(sws_scale) \
  X(sws_getCachedContext)

// LoadAVLibraries binds avcodec fourth, after avutil, swresample and swscale, but
// UnloadAVLibraries frees it first of all the media libraries.
#define PARLIVOX_AVCODEC_ENTRY_POINTS(X) \
  X(av_init_packet) \
  X(av_new_packet) \
  X(av_packet_alloc) \
  X(av_packet_clone) \
  X(av_packet_free) \
  X(av_packet_new_side_data) \
  X(av_packet_get_side_data) \
  X(av_packet_ref) \
  X(avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name) \
  X(av_packet_unref) \
  X(av_packet_move_ref) \
  X(av_packet_rescale_ts) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_default_get_buffer2) \
  X(avcodec_get_class) \
  X(avcodec_alloc_context3) \
  X(avcodec_free_context) \
  X(avcodec_align_dimensions) \
  X(avcodec_align_dimensions2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_open2) \
  X(avcodec_decode_subtitle2) \
  X(avcodec_send_packet) \
  X(avcodec_receive_frame) \
  X(avcodec_send_frame) \
  X(avcodec_receive_packet) \
  X(avsubtitle_free) \
  X(avcodec_encode_subtitle) \
  X(avcodec_close) \
  X(avcodec_default_get_format) \
  X(avcodec_fill_audio_frame) \
  X(avcodec_flush_buffers) \
  X(av_get_bits_per_sample) \
  X(av_get_exact_bits_per_sample) \
  X(av_get_audio_frame_duration) \
  X(av_parser_init) \
  X(av_parser_close) \
  X(avcodec_is_open) \
  X(av_codec_iterate) \
  X(av_codec_is_encoder) \
  X(avcodec_get_hw_config) \
  X(avcodec_descriptor_get) \
  X(avcodec_descriptor_next)

// LoadAVLibraries calls avformat_network_init during the once-per-process set-up, and
// UnloadAVLibraries calls avformat_network_deinit just before freeing this library. Both calls use
// the slots without checking them, so both names must stay listed.
#define PARLIVOX_AVFORMAT_ENTRY_POINTS(X) \
  X(avformat_network_init) \
  X(avformat_network_deinit) \
  X(av_demuxer_iterate) \
  X(av_guess_format) \
  X(av_guess_codec) \
  X(av_format_inject_global_side_data) \
  X(av_stream_get_end_pts) \
  X(av_stream_get_parser) \
  X(av_codec_get_id) \
  X(av_codec_get_tag) \
  X(av_codec_get_tag2) \
  X(av_find_input_format) \
  X(avformat_open_input) \
  X(avformat_alloc_context) \
  X(avformat_alloc_output_context2) \
  X(avformat_find_stream_info) \
  X(av_find_best_stream) \
  X(av_read_frame) \
  X(av_seek_frame) \
  X(avformat_seek_file) \
  X(av_read_play) \
  X(av_read_pause) \
  X(avformat_close_input) \
  X(avformat_free_context) \
  X(avformat_get_class) \
  X(avformat_new_stream) \
  X(av_stream_get_side_data) \
  X(avformat_write_header) \
  X(av_interleaved_write_frame) \
  X(av_write_trailer) \
  X(av_filename_number_test) \
  X(avformat_query_codec) \
  X(av_guess_sample_aspect_ratio) \
  X(av_guess_frame_rate) \
  X(avformat_match_stream_specifier) \
  X(avio_w8) \
  X(avio_wb32) \
  X(avio_seek) \
  X(avio_size) \
  X(avio_feof) \
  X(avio_printf) \
  X(avio_open) \
  X(avio_open2) \
  X(avio_find_protocol_name) \
  X(avio_alloc_context) \
  X(avio_close) \
  X(avio_closep) \
  X(avio_context_free) \
  X(avio_flush) \
  X(avio_read) \
  X(avio_read_partial) \
  X(avio_write) \
  X(avio_open_dyn_buf) \
  X(avio_close_dyn_buf)

// Bound into the avfilter table in listed order; graph, buffer source and buffer sink calls all
// come from this one library.
#define PARLIVOX_AVFILTER_ENTRY_POINTS(X) \
  X(avfilter_graph_alloc) \
  X(avfilter_graph_create_filter) \
  X(avfilter_graph_config) \
  X(avfilter_graph_free) \
  X(avfilter_pad_get_name) \
  X(avfilter_pad_get_type) \
  X(avfilter_link) \
  X(avfilter_get_by_name) \
  X(avfilter_free) \
  X(avfilter_graph_parse_ptr) \
  X(avfilter_inout_alloc) \
  X(avfilter_inout_free) \
  X(av_buffersink_set_frame_size) \
  X(av_buffersink_get_time_base) \
  X(av_buffersink_get_frame_rate) \
  X(av_buffersink_get_w) \
  X(av_buffersink_get_h) \
  X(av_buffersink_get_format) \
  X(av_buffersink_get_sample_aspect_ratio) \
  X(av_buffersink_get_frame) \
  X(av_buffersrc_parameters_set) \
  X(av_buffersrc_parameters_alloc) \
  X(av_buffersrc_add_frame) \
  X(av_buffersrc_add_frame_flags) \
  X(avfilter_graph_parse2) \
  X(avfilter_graph_request_oldest) \
  X(av_buffersink_get_frame_flags) \
  X(av_buffersink_get_ch_layout) \
  X(av_buffersrc_get_nb_failed_requests) \
  X(av_buffersrc_write_frame)

// The set-up calls avdevice_register_all once per load cycle, after network init. Because avdevice
// binds last, a missing name here aborts LoadAVLibraries while the earlier libraries stay bound,
// and a retry skips those.
#define PARLIVOX_AVDEVICE_ENTRY_POINTS(X) \
  X(avdevice_register_all)

#define PARLIVOX_TOOL_ENTRY_POINTS(X) \
  X(ffmpeg_main)                      \
  X(ffmpeg_cleanup)                   \
  X(setup_find_stream_info_opts)      \
  X(filter_codec_opts)                \
  X(opt_default)
