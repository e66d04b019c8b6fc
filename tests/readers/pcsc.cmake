kit_add_test(NAME pcsc_reply_test LABEL unit SOURCES PcscReplyTest.cpp LIBS readers_pcsc test_support)
