#pragma once
// MIME text encodings, one header for all of them: Base64, quoted-printable, line wrapping and
// header folding, encoded words and content types of files.
//
// Every text is a byte string in some code page. The next-piece operations take a 1-based
// position that they advance; call them from position 1 until the position has passed the end
// of the text (WrapNextLine sets it to kWrapEnd at the end). The stream operations read an
// attachment piece by piece through the stream's buffer.

#include "mime/base64.h"
#include "mime/byte_set.h"
#include "mime/content_types.h"
#include "mime/encoded_words.h"
#include "mime/line_wrap.h"
#include "mime/quoted_printable.h"
