include(GNUInstallDirs)

add_library(rkt_sample STATIC SampleImage.cpp)
target_link_libraries(rkt_sample PUBLIC rkt_core)

add_executable(make-sample-image MakeSampleImage.cpp)
target_link_libraries(make-sample-image PRIVATE rkt_sample)

install(TARGETS rkt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kit)
install(TARGETS make-sample-image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
