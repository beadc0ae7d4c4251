-- Older streaming code stored an empty assistant message on a failed or empty response.
-- There is no text to recover, so the row is kept and shown as an error.
UPDATE chat_messages
SET content = 'Error: LLM 返回空回复（旧版本产生的空回复，未保存有效回答。）'
WHERE role = 'assistant'
  AND trim(content) = ''
  AND (content_blocks IS NULL OR trim(content_blocks) = '');
