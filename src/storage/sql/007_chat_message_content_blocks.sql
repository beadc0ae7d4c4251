-- Structured content blocks of a message, beside its plain content.
ALTER TABLE chat_messages ADD COLUMN content_blocks TEXT;
