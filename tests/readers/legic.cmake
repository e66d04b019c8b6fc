kit_add_test(NAME legic_frame_test LABEL unit SOURCES LegicFrameTest.cpp LIBS readers_legic test_support)
