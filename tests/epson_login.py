"""Where the Epson tests find their simulator, and the password it asks for."""

HOST = "127.0.0.1"
PASSWORD = "s3cret-pw"
