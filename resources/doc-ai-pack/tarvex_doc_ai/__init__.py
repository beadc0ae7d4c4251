"""The doc-ai pack of this platform: the document commands over Debian's libraries."""
