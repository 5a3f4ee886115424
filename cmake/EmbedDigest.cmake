# Writes OUT, a header defining NAME as the SHA-1 of FILE; leaves OUT untouched when it already
# says so (km_embed_file in Embed.cmake).
file(SHA1 ${FILE} digest)
file(CONFIGURE OUTPUT ${OUT} CONTENT "#pragma once
// Written while building: the digest of ${FILE}.
#define ${NAME} \"${digest}\"
" @ONLY)
