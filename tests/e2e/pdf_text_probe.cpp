// The PDF-text mode alone, built the way the release executable is built (the counting operator
// new/delete, the address-space backstop, no sanitizers), so the end-to-end tests can see the
// memory cap end an allocation bomb. Whatever the arguments, it runs the mode.

#include "app/modes/pdf_text_mode.h"

int main() {
  zovodevado::app::run_pdf_text_helper();
}
