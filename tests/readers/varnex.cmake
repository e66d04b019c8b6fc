kit_add_test(NAME varnex_frame_test LABEL unit SOURCES VarnexFrameTest.cpp
    LIBS readers_varnex_frame test_support)
