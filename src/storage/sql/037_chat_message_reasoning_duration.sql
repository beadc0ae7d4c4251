-- How long the model reasoned before a message, in milliseconds.
ALTER TABLE chat_messages ADD COLUMN reasoning_duration_ms INTEGER;
