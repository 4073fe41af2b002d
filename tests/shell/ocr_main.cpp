// Reads the text of a screenshot (PNG) with Tesseract and prints it. A program
// of its own so the test can start it with one OpenMP thread: Tesseract's
// thread pool crawls when it outnumbers the free cores.
#include <leptonica/allheaders.h>
#include <tesseract/capi.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  PIX* pix = pixRead(argv[1]);
  if (!pix) return 1;
  TessBaseAPI* api = TessBaseAPICreate();
  int rc = 1;
  if (TessBaseAPIInit3(api, nullptr, "eng") == 0) {
    TessBaseAPISetImage2(api, pix);
    if (char* out = TessBaseAPIGetUTF8Text(api)) {
      std::fputs(out, stdout);
      TessDeleteText(out);
      rc = 0;
    }
  }
  TessBaseAPIEnd(api);
  TessBaseAPIDelete(api);
  pixDestroy(&pix);
  return rc;
}
