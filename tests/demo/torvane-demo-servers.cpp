// torvane-demo-servers: the loopback mail servers of the demo (scripts/demo).
//
//   torvane-demo-servers PORTFILE
//
// Starts two POP3 mailboxes at a provider and one internal SMTP server, all on
// 127.0.0.1 on free ports, and writes their ports to PORTFILE as shell assignments
// (POP3_KEEP_PORT, POP3_LIST_PORT, SMTP_PORT). The "keep" mailbox serves an account
// with forward method 0 (Keep Username) and holds one message already stamped by
// another Torvane installation (delivered all the same); the "list" mailbox serves an account with forward method 1 (Send to a list
// of users). When standard input ends, it prints what the internal server received
// (envelope and header block of each message) and what is left in the mailboxes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "support/Pop3TestServer.h"
#include "support/SmtpTestServer.h"

namespace {

std::string Date() {
  const std::time_t Now = std::time(nullptr) - 3600;
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Buf[64];
  std::strftime(Buf, sizeof Buf, "%a, %d %b %Y %H:%M:%S %z", &Local);
  return Buf;
}

// Shows a header block with its lines indented, CR LF as plain line ends.
void PrintIndented(const std::string& Block) {
  std::size_t Pos = 0;
  while (Pos < Block.size()) {
    std::size_t End = Block.find('\n', Pos);
    if (End == std::string::npos) End = Block.size();
    std::string Line = Block.substr(Pos, End - Pos);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    std::cout << "    " << Line << "\n";
    Pos = End + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: torvane-demo-servers PORTFILE\n";
    return 2;
  }
  testkit::Pop3TestServer Keep("alice.pop", "keep-pass");
  testkit::Pop3TestServer List("info.pop", "list-pass");
  testkit::SmtpTestServer Smtp;

  const std::string D = Date();
  Keep.SetMessages({
      "From: \"Peter Provider\" <peter@partner.example>\r\n"
      "To: \"Alice A.\" <alice@provider.example>, Dave <dave@partner.example>\r\n"
      "Cc: bob@provider.example\r\n"
      "Subject: Quarterly figures\r\nDate: " + D + "\r\nMessage-ID: <q1@partner.example>\r\n\r\n"
      "Hello Alice and Bob,\r\nthe figures are attached.\r\n.\r\nPeter\r\n",
      "From: alice@provider.example\r\nTo: alice@provider.example\r\n"
      "Subject: Stamped elsewhere\r\nDate: " + D + "\r\n"
      "X-POP3-Connector: Torvane V1.0\r\n\r\nThis one carries another installation's connector stamp: it is "
      "delivered, with the stamp once and this installation's mark beside it.\r\n",
  });
  List.SetMessages({
      "From: customer@somewhere.example\r\nTo: info@provider.example\r\n"
      "Subject: =?UTF-8?Q?Anfrage_f=C3=BCr_Angebot?=\r\nDate: " + D + "\r\n\r\n"
      "Please send me an offer.\r\n",
  });

  {
    std::ofstream Out(std::string(argv[1]) + ".tmp");
    Out << "POP3_KEEP_PORT=" << Keep.Port() << "\nPOP3_LIST_PORT=" << List.Port() << "\nSMTP_PORT=" << Smtp.Port()
        << "\n";
  }
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);

  std::string Ignored;
  while (std::getline(std::cin, Ignored)) {
  }

  const auto Messages = Smtp.Messages();
  std::cout << "== the internal SMTP server received " << Messages.size() << " message(s)\n";
  int N = 0;
  for (const auto& M : Messages) {
    std::cout << "\n-- message " << ++N << " (SMTP connection " << M.Connection << ")\n";
    std::cout << "  MAIL FROM:<" << M.MailFrom << ">\n";
    for (const auto& R : M.RcptTo) std::cout << "  RCPT TO:<" << R << ">\n";
    std::cout << "  header block:\n";
    PrintIndented(M.Header());
  }
  std::cout << "\n== left in the POP3 mailboxes: keep " << Keep.MessageCount() << ", list " << List.MessageCount()
            << "\n";
  return 0;
}
