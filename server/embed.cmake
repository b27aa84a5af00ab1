# Writes the schema and the guide as raw string literals.
file(READ ${SCHEMA} schema)
file(READ ${GUIDE} guide)
file(WRITE ${OUT} "// generated from server/schema.sql and server/guide.md\n#include <string_view>\nnamespace vs {\nextern const std::string_view kSchemaSql = R\"__V__(${schema})__V__\";\nextern const std::string_view kGuideMarkdown = R\"__V__(${guide})__V__\";\n}\n")
