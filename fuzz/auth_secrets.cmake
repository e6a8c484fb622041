corvale_fuzz(auth_secrets_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_secrets_fuzz.cpp
             LIBS corvale_auth)
