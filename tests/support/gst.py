"""Files written by GStreamer pipelines (the library WebKitGTK plays media with), through ctypes:
test videos, and pictures for the benchmarks."""

import ctypes


def encoded(path, description):
    """The file that the GStreamer pipeline `description` writes to `path`."""
    gst = ctypes.CDLL("libgstreamer-1.0.so.0")
    gst.gst_init(None, None)
    gst.gst_parse_launch.restype = ctypes.c_void_p
    gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
    gst.gst_element_get_bus.restype = ctypes.c_void_p
    gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
    gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
    gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
    gst.gst_message_unref = getattr(gst, "gst_mini_object_unref")
    gst.gst_message_unref.argtypes = [ctypes.c_void_p]
    pipeline = gst.gst_parse_launch(description.encode(), None)
    assert pipeline, "GStreamer could not build the encoding pipeline"
    gst.gst_element_set_state(pipeline, 4)  # PLAYING
    message = gst.gst_bus_timed_pop_filtered(gst.gst_element_get_bus(pipeline), 60 * 10**9, 1 | 2)  # EOS, ERROR
    assert message, "GStreamer did not finish the video"
    # The message's type is its first field after the mini object (64 bytes on 64-bit builds).
    kind = ctypes.c_int.from_address(message + 64).value
    gst.gst_message_unref(message)
    gst.gst_element_set_state(pipeline, 1)  # NULL
    assert kind == 1, "GStreamer failed to encode the video"
    with open(path, "rb") as f:
        return f.read()
