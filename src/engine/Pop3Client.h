// TPop3Client: the POP3 client component of a scan run.
// (Interim declaration; the POP3 client proper replaces it.)
#pragma once

class TPop3Client {
 public:
  TPop3Client() = default;
};
