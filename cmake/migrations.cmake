# Migration scripts, embedded byte for byte (their checksums depend on it).
set(BC_GEN ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${BC_GEN})
file(GLOB BC_MIGRATION_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/migrations/*.sql)
add_custom_command(
  OUTPUT ${BC_GEN}/migrations_data.cpp
  COMMAND bc-embed ${BC_GEN}/migrations_data.cpp bc::db::migrations_embedded ${CMAKE_SOURCE_DIR}/migrations ${BC_MIGRATION_FILES}
  DEPENDS bc-embed ${BC_MIGRATION_FILES}
  COMMENT "Embedding migrations")
set(BC_GENERATED_MIGRATIONS ${BC_GEN}/migrations_data.cpp)
